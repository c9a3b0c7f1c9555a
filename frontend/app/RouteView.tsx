import { useEffect, useState, type ComponentType, type ReactNode } from "react";
import { RootLoadingScreen } from "../shared/components/AppBootScreen";
import { usePathname } from "../shared/router";
import { loadedFrame, loadedPage, loadRoute, matchRoute, type RouteFrame } from "./routeTable";

function Frame({ frame, children }: { frame: RouteFrame; children: ReactNode }) {
  const Chrome = loadedFrame(frame);
  return Chrome ? <Chrome>{children}</Chrome> : <>{children}</>;
}

/** The page of the current route inside its mode's frame; the loading card while its code loads. */
export function RouteView() {
  const route = matchRoute(usePathname());
  const [, setLoadedCount] = useState(0);
  const Page: ComponentType | undefined = loadedPage(route);

  useEffect(() => {
    if (Page) return;
    let active = true;
    loadRoute(route)
      .then(() => active && setLoadedCount((n) => n + 1))
      .catch((error) => console.error("Failed to load page:", error));
    return () => {
      active = false;
    };
  }, [route, Page]);

  if (!Page) return <RootLoadingScreen />;
  return (
    <Frame frame={route.frame}>
      <Page />
    </Frame>
  );
}
