import { cleanup } from "@testing-library/react";
import { afterEach, vi } from "vitest";
import { queryClient } from "../../shared/query/queryClient";
import { removeFakeCore } from "./fakeCore";

afterEach(() => {
  cleanup();
  removeFakeCore();
  queryClient.clear();
  window.localStorage.clear();
  window.history.replaceState(null, "", "/");
  vi.useRealTimers();
});
