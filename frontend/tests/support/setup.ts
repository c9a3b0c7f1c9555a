import { cleanup } from "@testing-library/react";
import { afterEach, vi } from "vitest";
import { clearNotificationsForTesting } from "../../shared/notifications";
import { queryClient } from "../../shared/query/queryClient";
import { pageCooldown } from "../../shared/tapGuard";
import { removeFakeCore } from "./fakeCore";

afterEach(() => {
  cleanup();
  clearNotificationsForTesting();
  removeFakeCore();
  queryClient.clear();
  window.localStorage.clear();
  window.history.replaceState(null, "", "/");
  vi.useRealTimers();
  // A page load starts with no stop behind it.
  pageCooldown.reset();
});

// jsdom has no pointer events; a mouse event carrying the pointer's id stands in.
if (typeof window.PointerEvent === "undefined") {
  class PointerEventStandIn extends MouseEvent {
    readonly pointerId: number;
    constructor(type: string, init: PointerEventInit = {}) {
      super(type, init);
      this.pointerId = init.pointerId ?? 0;
    }
  }
  window.PointerEvent = PointerEventStandIn as unknown as typeof PointerEvent;
}
