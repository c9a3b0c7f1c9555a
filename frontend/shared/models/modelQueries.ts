// The model library's data: download status, cache path, paged rows and the sync, all under
// AI_MODEL_KEY so one invalidation refreshes them together.
import { useInfiniteQuery, useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { isInShell } from "../bridge";
import { invokeCommand, type AiModelDownloadStatus } from "../commands";
import {
  AI_MODEL_CACHE_PATH_KEY,
  AI_MODEL_DOWNLOAD_STATUS_KEY,
  AI_MODELS_KEY,
  aiModelsInfiniteKey,
} from "../query/keys";
export type { AiModel, PaginatedResponse } from "../records/models";

export const AI_MODEL_KEY = AI_MODELS_KEY;
export const DOWNLOAD_POLL_RUNNING_MS = 750;
export const DOWNLOAD_POLL_IDLE_MS = 3000;

export type { AiModelDownloadStatus } from "../commands";

export const IDLE_AI_MODEL_DOWNLOAD_STATUS: AiModelDownloadStatus = {
  running: false,
  repoId: null,
  modelName: null,
  status: "idle",
  progress: null,
  downloadedBytes: null,
  totalBytes: null,
  speedBps: null,
  stallSeconds: 0,
  currentFile: null,
  currentFileBytes: null,
  currentFileTotalBytes: null,
  message: null,
  error: null,
  cancelRequested: false,
  updatedAtEpochMs: 0,
};

export function useAiModelDownloadStatus() {
  return useQuery({
    queryKey: AI_MODEL_DOWNLOAD_STATUS_KEY,
    queryFn: async () => (isInShell() ? invokeCommand("get_ai_model_download_status") : IDLE_AI_MODEL_DOWNLOAD_STATUS),
    refetchInterval: (query) => (query.state.data?.running ? DOWNLOAD_POLL_RUNNING_MS : DOWNLOAD_POLL_IDLE_MS),
  });
}

export function useCancelAiModelDownload() {
  const client = useQueryClient();
  return useMutation({
    mutationFn: () => invokeCommand("cancel_ai_model_download"),
    onSuccess: () => client.invalidateQueries({ queryKey: AI_MODEL_DOWNLOAD_STATUS_KEY }),
  });
}

export function useDownloadAiModelFromHuggingface() {
  const client = useQueryClient();
  return useMutation({
    mutationFn: ({ repoId, modelName }: { repoId: string; modelName?: string }) =>
      invokeCommand("download_ai_model_from_huggingface", modelName === undefined ? { repoId } : { repoId, modelName }),
    onSuccess: () => client.invalidateQueries({ queryKey: AI_MODEL_DOWNLOAD_STATUS_KEY }),
  });
}

export function useGetAiModelCachePath() {
  return useQuery({
    queryKey: AI_MODEL_CACHE_PATH_KEY,
    queryFn: () => invokeCommand("get_ai_model_cache_path"),
  });
}

export function useGetAiModelsInfinite(pageSize = 20, enabled = true) {
  return useInfiniteQuery({
    queryKey: aiModelsInfiniteKey(pageSize),
    queryFn: ({ pageParam }) =>
      invokeCommand("get_ai_models_paginated", { pagination: { page: pageParam, page_size: pageSize } }),
    initialPageParam: 1,
    getNextPageParam: (last) => (last.has_next ? last.page + 1 : undefined),
    getPreviousPageParam: (first) => (first.has_previous ? first.page - 1 : undefined),
    enabled,
  });
}

export function useSyncAiModelsFromCache() {
  const client = useQueryClient();
  return useMutation({
    mutationFn: () => invokeCommand("sync_ai_models_from_cache"),
    onSuccess: () => client.invalidateQueries({ queryKey: AI_MODEL_KEY }),
  });
}
