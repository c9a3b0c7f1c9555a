import { StrictMode } from "react";
import { createRoot, hydrateRoot } from "react-dom/client";
import "../shared/theme.css";
import { BrowserRouterProvider } from "../shared/router";
import { RootLayout } from "./RootLayout";
import { loadRoute, matchRoute } from "./routeTable";

async function start() {
  const container = document.getElementById("root");
  if (!container) return;
  const route = matchRoute(window.location.pathname);
  await loadRoute(route);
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
