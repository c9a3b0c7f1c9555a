import { describe, expect, it } from "vitest";
import {
  downloadStatusTitle,
  formatBytes,
  formatStallDuration,
  isHuggingFaceHost,
  modelDisplayPath,
  normalizeRepoId,
} from "../shared/models/downloadText";

describe("repo id from what the user typed", () => {
  it.each([
    ["https://huggingface.co/org/model/tree/main", "org/model"],
    ["  HTTPS://HuggingFace.co/org/model.GIT  ", "org/model"],
    ["https://hf.co/org/model", "org/model"],
    ["https://www.huggingface.co//org//model", "org/model"],
    ["org/model.git", "org/model"],
    ["org/model/extra/parts", "org/model"],
    ["//org///model", "org/model"],
    // Another host, even one that ends like the Hub's, is not the Hub.
    ["https://evilhuggingface.co/org/model", null],
    ["https://huggingface.co.example.com/org/model", null],
    ["https://example.com/org/model", null],
    ["https://huggingface.co/org", null],
    ["https://[broken", null],
    ["model", null],
    ["   ", null],
  ])("%j gives %j", (input, repoId) => {
    expect(normalizeRepoId(input)).toBe(repoId);
  });

  it.each([
    ["huggingface.co", true],
    ["cdn-lfs.huggingface.co", true],
    ["HF.CO", true],
    ["nothuggingface.co", false],
    ["hf.co.evil", false],
  ])("host %j is the Hub: %j", (host, hub) => {
    expect(isHuggingFaceHost(host)).toBe(hub);
  });
});

describe("download texts", () => {
  it.each<[number | null | undefined, string]>([
    [undefined, "--"],
    [null, "--"],
    [Number.NaN, "--"],
    [-1, "--"],
    [0, "0 B"],
    [1023, "1023 B"],
    [1536, "1.50 KB"],
    [10485760, "10.0 MB"],
    [1048576, "1.00 MB"],
    [150 * 1024 ** 3, "150 GB"],
    [5 * 1024 ** 5, "5120 TB"],
  ])("%j bytes read %j", (value, text) => {
    expect(formatBytes(value)).toBe(text);
  });

  it.each([
    [0, "0s"],
    [59, "59s"],
    [75, "1m 15s"],
    [3599, "59m 59s"],
    [3700, "1h 1m"],
  ])("a stall of %j s reads %j", (seconds, text) => {
    expect(formatStallDuration(seconds)).toBe(text);
  });

  it.each([
    ["completed", "Download complete"],
    ["error", "Download failed"],
    ["cancelled", "Download cancelled"],
    ["cancelling", "Cancelling download"],
    ["stalled", "Download stalled"],
    ["starting", "Preparing download"],
    ["downloading", "Downloading from Hugging Face"],
  ])("state %j is titled %j", (status, title) => {
    expect(downloadStatusTitle(status)).toBe(title);
  });

  it.each([
    [{ model_path: "/home/u/cache/ai_models/a", model_path_relative: "a" }, "/home/u/cache/ai_models", "a"],
    [{ model_path: "/home/u/cache/ai_models/org/b", model_path_relative: null }, "/home/u/cache/ai_models", "org/b"],
    [{ model_path: "/elsewhere/c", model_path_relative: null }, "/home/u/cache/ai_models", "/elsewhere/c"],
    [{ model_path: "/home/u/cache/ai_models/d", model_path_relative: null }, null, "/home/u/cache/ai_models/d"],
  ])("row %j under %j shows %j", (row, cache, shown) => {
    expect(modelDisplayPath(row, cache)).toBe(shown);
  });
});
