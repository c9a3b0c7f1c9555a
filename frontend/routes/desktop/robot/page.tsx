import { Suspense, useEffect, useState } from "react";
import { useLocation } from "../../../shared/router";
import { setSelectedOwnedRobot, useGetOwnedRobot } from "../../../shared/robots/queries";
import { RobotsListView } from "./RobotsListView";
import { RobotWorkspace } from "./RobotWorkspace";

// The pre-rendered page has no query, so the id is read only once the page runs; the first
// pass matches the pre-rendered list.
function useRobotIdParameter(): string | null {
  const { search } = useLocation();
  const [running, setRunning] = useState(false);
  useEffect(() => setRunning(true), []);
  if (!running) return null;
  const id = new URLSearchParams(search).get("id");
  return id && id.length > 0 ? id : null;
}

function WorkspaceRoute({ id }: { id: string }) {
  const { data } = useGetOwnedRobot(id);
  useEffect(() => {
    if (data) setSelectedOwnedRobot(data);
  }, [data]);
  return (
    <div className="flex h-full flex-col">
      <RobotWorkspace />
    </div>
  );
}

function DesktopRobotContent() {
  const id = useRobotIdParameter();
  if (!id) {
    return (
      <div className="flex min-h-full flex-col">
        <RobotsListView />
      </div>
    );
  }
  return <WorkspaceRoute id={id} />;
}

export default function DesktopRobotPage() {
  return (
    <Suspense fallback={null}>
      <DesktopRobotContent />
    </Suspense>
  );
}
