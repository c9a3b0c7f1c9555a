export * from "./runtimeLabels";
export * from "./statusQueries";
export * from "./appInstall";
export * from "./setupPercent";
