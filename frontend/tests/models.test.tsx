import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { DownloadModelButton, type AiModelDownloadStatus } from "../shared/models";
import { ModelLibrary } from "../routes/desktop/models/ModelLibrary";
import { NotificationArea } from "../shared/notifications";
import { queryClient } from "../shared/query/queryClient";
import { installFakeCore } from "./support/fakeCore";
import { PageHarness } from "./support/render";

const status = (over: Partial<AiModelDownloadStatus>): AiModelDownloadStatus => ({
  running: false,
  repoId: "org/model",
  modelName: "model",
  status: "completed",
  progress: 100,
  downloadedBytes: 1536,
  totalBytes: 1536,
  speedBps: null,
  stallSeconds: 0,
  currentFile: null,
  currentFileBytes: null,
  currentFileTotalBytes: null,
  message: "Model download complete",
  error: null,
  cancelRequested: false,
  updatedAtEpochMs: 1,
  ...over,
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("download completion", () => {
  it("ignores a completed status seen first and reports the next completion once", async () => {
    let current = status({});
    installFakeCore({ get_ai_model_download_status: () => current });
    const done = vi.fn();
    render(<PageHarness><DownloadModelButton onCompleteAction={done} /></PageHarness>);
    await waitFor(() => expect(queryClient.getQueryData(["ai-models", "download-status"])).toBeTruthy());
    current = status({ running: true, status: "downloading", progress: 40, updatedAtEpochMs: 2 });
    await act(() => queryClient.refetchQueries({ queryKey: ["ai-models", "download-status"] }));
    expect(await screen.findByText("40%")).toBeTruthy();
    expect(done).not.toHaveBeenCalled();
    current = status({ updatedAtEpochMs: 3 });
    await act(() => queryClient.refetchQueries({ queryKey: ["ai-models", "download-status"] }));
    await waitFor(() => expect(done).toHaveBeenCalledTimes(1));
    await act(() => queryClient.refetchQueries({ queryKey: ["ai-models", "download-status"] }));
    expect(done).toHaveBeenCalledTimes(1);
  });

  it("sends only the normalised repo id and never an invalid one", async () => {
    const core = installFakeCore({
      get_ai_model_download_status: () => status({ status: "idle", repoId: null, updatedAtEpochMs: 0 }),
      download_ai_model_from_huggingface: () => "Model download started",
    });
    render(<PageHarness><DownloadModelButton /></PageHarness>);
    fireEvent.click(screen.getByText("Download Model"));
    const input = screen.getByPlaceholderText("Enter Hugging Face repo URL or repo ID (org/model)");
    fireEvent.change(input, { target: { value: "just-a-word" } });
    fireEvent.click(screen.getByText("Download"));
    fireEvent.change(input, { target: { value: " https://huggingface.co/org/model.git/tree/main " } });
    fireEvent.click(screen.getByText("Download"));
    await waitFor(() => expect(core.callsOf("download_ai_model_from_huggingface")).toEqual([{ repoId: "org/model" }]));
    await waitFor(() => expect((input as HTMLInputElement).value).toBe(""));
  });
});

describe("download errors", () => {
  it("are raised in the shared style: an invalid repo id, a refused start", async () => {
    installFakeCore({
      get_ai_model_download_status: () => status({ status: "idle", repoId: null, updatedAtEpochMs: 0 }),
      download_ai_model_from_huggingface: () => { throw "Another model download is already running."; },
    });
    render(<PageHarness><NotificationArea /><DownloadModelButton /></PageHarness>);
    fireEvent.click(screen.getByText("Download Model"));
    const input = screen.getByPlaceholderText("Enter Hugging Face repo URL or repo ID (org/model)");
    for (const [typed, shown] of [
      ["just-a-word", "Enter a valid Hugging Face repo URL or repo ID (org/model)."],
      ["org/model", "Another model download is already running."],
    ]) {
      fireEvent.change(input, { target: { value: typed } });
      fireEvent.click(screen.getByText("Download"));
      const toast = (await screen.findByText(shown)).closest<HTMLElement>("[data-notification]")!;
      expect(toast.className).toContain("studio-toast");
      expect(toast.style.getPropertyValue("--studio-toast-colour")).toBe("oklch(60% 0.20 25)");
    }
  });
});

describe("download cancel", () => {
  it("keeps Cancel disabled once asked, though the next status still says no cancel was asked", async () => {
    let cancelled: () => void = () => {};
    const core = installFakeCore({
      get_ai_model_download_status: () => status({ running: true, status: "downloading", progress: 30, cancelRequested: false, updatedAtEpochMs: 5 }),
      cancel_ai_model_download: () => new Promise<string>((resolve) => { cancelled = () => resolve("Cancel requested"); }),
    });
    render(<PageHarness><DownloadModelButton /></PageHarness>);
    fireEvent.click(await screen.findByText("30%"));
    const cancel = () => screen.getByText(/^(Cancel|Cancelling\.\.\.)$/).closest("button") as HTMLButtonElement;
    await waitFor(() => expect(cancel().disabled).toBe(false));
    fireEvent.click(cancel());
    expect(cancel().disabled).toBe(true);
    await act(async () => cancelled());
    // The status polled after the cancel was taken has not caught up yet.
    await act(() => queryClient.refetchQueries({ queryKey: ["ai-models", "download-status"] }));
    await waitFor(() => expect(core.callsOf("get_ai_model_download_status").length).toBeGreaterThan(1));
    expect(cancel().disabled).toBe(true);
    expect(cancel().textContent).toBe("Cancelling...");
    fireEvent.click(cancel());
    expect(core.callsOf("cancel_ai_model_download")).toHaveLength(1);
  });
});

describe("the library grid", () => {
  it("loads 40 rows in three pages of 18 as the end comes into view, then stops", async () => {
    const rows = Array.from({ length: 40 }, (_, i) => ({ id: `m${i}`, name: `model-${i}`, model_path: `/c/m${i}`, model_path_relative: `m${i}` }));
    const core = installFakeCore({
      get_ai_model_cache_path: () => "/c",
      get_ai_model_download_status: () => status({ status: "idle", updatedAtEpochMs: 0 }),
      get_ai_models_paginated: (args) => {
        const { page, page_size } = (args as { pagination: { page: number; page_size: number } }).pagination;
        const total_pages = Math.ceil(rows.length / page_size);
        return { data: rows.slice((page - 1) * page_size, page * page_size), total: rows.length, page, page_size, total_pages, has_next: page < total_pages, has_previous: page > 1 };
      },
    });
    const observers: { callback: IntersectionObserverCallback; options?: IntersectionObserverInit }[] = [];
    vi.stubGlobal(
      "IntersectionObserver",
      class {
        constructor(callback: IntersectionObserverCallback, options?: IntersectionObserverInit) {
          observers.push({ callback, options });
        }
        observe() {}
        disconnect() {}
      },
    );
    render(<PageHarness><ModelLibrary /></PageHarness>);
    await screen.findByText("model-0");
    for (let i = 0; i < 4; i++) {
      const latest = observers.at(-1);
      if (latest) act(() => latest.callback([{ isIntersecting: true } as IntersectionObserverEntry], {} as IntersectionObserver));
      await new Promise((r) => setTimeout(r, 50));
    }
    await screen.findByText("model-39");
    expect(core.callsOf("get_ai_models_paginated").map((a) => (a as { pagination: { page: number } }).pagination.page)).toEqual([1, 2, 3]);
    expect(observers[0].options?.rootMargin).toBe("200px");
    expect(screen.getAllByTestId("model-card")).toHaveLength(40);
  });
});
