// The model download as the header bar follows it. The header imports these names only from
// here, so the shared model hooks can take this file's place without touching it.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { isInShell } from "../../shared/bridge";
import { invokeCommand, type AiModelDownloadStatus } from "../../shared/commands";
import { AI_MODELS_KEY, AI_MODEL_DOWNLOAD_STATUS_KEY } from "../../shared/query/keys";

export const AI_MODEL_KEY = AI_MODELS_KEY;

export type { AiModelDownloadStatus };

const RUNNING_POLL_MS = 750;
const IDLE_POLL_MS = 3_000;

function idleStatus(): AiModelDownloadStatus {
  return {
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
}

export function useAiModelDownloadStatus() {
  return useQuery({
    queryKey: AI_MODEL_DOWNLOAD_STATUS_KEY,
    queryFn: async () =>
      isInShell() ? invokeCommand("get_ai_model_download_status") : idleStatus(),
    refetchInterval: (query) => (query.state.data?.running ? RUNNING_POLL_MS : IDLE_POLL_MS),
  });
}

export function useCancelAiModelDownload() {
  const client = useQueryClient();
  return useMutation({
    mutationFn: () => invokeCommand("cancel_ai_model_download"),
    onSuccess: () => client.invalidateQueries({ queryKey: AI_MODEL_DOWNLOAD_STATUS_KEY }),
  });
}
