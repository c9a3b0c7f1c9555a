export * from "./accountAddresses";
export * from "./desktopOAuth";
export * from "./logMasking";
export * from "./studioLogin";
