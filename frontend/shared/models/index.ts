export * from "./downloadText";
export * from "./modelQueries";
export * from "./DownloadModelButton";
