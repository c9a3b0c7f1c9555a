// Pure helpers of the model download: what the user typed to a repository id, and how sizes,
// stalls and states read.

export const HUGGING_FACE_HUB_DOMAINS = ["huggingface.co", "hf.co"] as const;

/** The Hub's own host or a subdomain of it; "evilhuggingface.co" is neither. */
export function isHuggingFaceHost(host: string): boolean {
  const name = host.toLowerCase();
  return HUGGING_FACE_HUB_DOMAINS.some((domain) => name === domain || name.endsWith(`.${domain}`));
}

function repoIdFromSegments(segments: string[]): string | null {
  const parts = segments.filter((s) => s.length > 0);
  if (parts.length < 2) return null;
  return `${parts[0]}/${parts[1].replace(/\.git$/i, "")}`;
}

/** "org/model" from a Hub address or a typed id, or null when there is none. */
export function normalizeRepoId(input: string): string | null {
  const text = input.trim();
  if (text.length === 0) return null;
  if (/^https?:\/\//i.test(text)) {
    let url: URL;
    try {
      url = new URL(text);
    } catch {
      return null;
    }
    if (!isHuggingFaceHost(url.hostname)) return null;
    return repoIdFromSegments(url.pathname.split("/"));
  }
  return repoIdFromSegments(text.split("/"));
}

const UNITS = ["B", "KB", "MB", "GB", "TB"] as const;

export function formatBytes(value: number | null | undefined): string {
  if (typeof value !== "number" || Number.isNaN(value) || value < 0) return "--";
  if (value === 0) return "0 B";
  const index = Math.min(4, Math.max(0, Math.floor(Math.log(value) / Math.log(1024))));
  const scaled = value / 1024 ** index;
  const decimals = scaled >= 100 ? 0 : scaled >= 10 ? 1 : 2;
  return `${scaled.toFixed(decimals)} ${UNITS[index]}`;
}

export function formatStallDuration(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  if (s < 60) return `${s}s`;
  const minutes = Math.floor(s / 60);
  if (minutes < 60) return `${minutes}m ${s % 60}s`;
  return `${Math.floor(minutes / 60)}h ${minutes % 60}m`;
}

export function downloadStatusTitle(status: string): string {
  switch (status) {
    case "completed":
      return "Download complete";
    case "error":
      return "Download failed";
    case "cancelled":
      return "Download cancelled";
    case "cancelling":
      return "Cancelling download";
    case "stalled":
      return "Download stalled";
    case "starting":
      return "Preparing download";
    default:
      return "Downloading from Hugging Face";
  }
}

/** The path shown on a model card: inside the cache when it lies there. */
export function modelDisplayPath(
  row: { model_path: string; model_path_relative?: string | null },
  cachePath: string | null | undefined,
): string {
  if (row.model_path_relative !== null && row.model_path_relative !== undefined) return row.model_path_relative;
  if (cachePath && row.model_path.startsWith(cachePath)) return row.model_path.slice(cachePath.length).replace(/^[/\\]+/, "");
  return row.model_path;
}
