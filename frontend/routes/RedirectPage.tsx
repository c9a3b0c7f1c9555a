import { useEffect } from "react";
import { RootLoadingScreen } from "../shared/components/AppBootScreen";
import { useRouter } from "../shared/router";

export const ROBOT_WORKSPACE_PATH = "/desktop/robot/";

/** /robots/ and /desktop/robots/: no page of their own, they forward to the robot workspace. */
export default function RedirectPage() {
  const router = useRouter();
  useEffect(() => {
    router.replace(ROBOT_WORKSPACE_PATH);
  }, [router]);
  return <RootLoadingScreen />;
}
