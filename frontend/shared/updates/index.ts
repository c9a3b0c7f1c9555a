export * from "./runtimeLabels";
export * from "./statusQueries";
export * from "./appInstall";
