// Sync of meetings, projects and the dictionary with the account server.
export * from "./rules";
export * from "./client";
export * from "./pendingDeletes";
export * from "./dictionary";
export * from "./push";
export * from "./pull";
export * from "./periodic";
export * from "./service";
export * from "./transport";
