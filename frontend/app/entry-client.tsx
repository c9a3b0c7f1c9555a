import { StrictMode } from "react";
import { createRoot, hydrateRoot } from "react-dom/client";
import "../shared/theme.css";
import { pageLeave } from "../shared/navigation";
import { BrowserRouterProvider } from "../shared/router";
import { RootLayout } from "./RootLayout";
import { loadRoute, matchRoute } from "./routeTable";

// Set while the page loads again after its code could not be fetched, so it does so only once.
const RELOADED_KEY = "studio-page-code-reloaded";

// The web view fails a module fetch that a previous page left in flight; a fresh load of the
// page fetches it again. A second failure is left to the error log.
async function loadCurrentRoute(route: ReturnType<typeof matchRoute>): Promise<boolean> {
  try {
    await loadRoute(route);
    window.sessionStorage.removeItem(RELOADED_KEY);
    return true;
  } catch (error) {
    // The code failed because the window is leaving the page.
    if (pageLeave.begun) return false;
    if (window.sessionStorage.getItem(RELOADED_KEY) === window.location.pathname) {
      console.error("Failed to load the page:", error);
      return false;
    }
    window.sessionStorage.setItem(RELOADED_KEY, window.location.pathname);
    window.location.reload();
    return false;
  }
}

async function start() {
  const container = document.getElementById("root");
  if (!container) return;
  const route = matchRoute(window.location.pathname);
  if (!(await loadCurrentRoute(route))) return;
  const app = (
    <StrictMode>
      <BrowserRouterProvider>
        <RootLayout />
      </BrowserRouterProvider>
    </StrictMode>
  );
  // The shell answers paths it does not know with the start page; its markup then belongs to
  // another route and is rendered afresh instead of hydrated.
  if (container.dataset.route === route.path && container.hasChildNodes()) {
    hydrateRoot(container, app);
  } else {
    container.replaceChildren();
    createRoot(container).render(app);
  }
}

void start();
