import { StrictMode } from "react";
import { renderToString } from "react-dom/server";
import { StaticRouterProvider } from "../shared/router";
import { queryClient } from "../shared/query/queryClient";
import { RootLayout } from "./RootLayout";
import { loadAllRoutes, ROUTES } from "./routeTable";

export { ROUTES };

export interface RenderedRoute {
  path: string;
  html: string;
  notFound: boolean;
  redirectTo: string | null;
}

/** Renders every route's markup for its pre-rendered page. */
export async function renderAllRoutes(): Promise<RenderedRoute[]> {
  await loadAllRoutes();
  return ROUTES.map((route) => {
    queryClient.clear();
    const html = renderToString(
      <StrictMode>
        <StaticRouterProvider pathname={route.path}>
          <RootLayout />
        </StaticRouterProvider>
      </StrictMode>,
    );
    return { path: route.path, html, notFound: route.notFound === true, redirectTo: route.redirectTo ?? null };
  });
}
