import { useEffect } from "react";
import { useAppMode } from "../shared/appMode";
import { LOGO_PATH } from "../shared/components/AppBootScreen";
import { Spinner } from "../shared/components/Spinner";
import { safeNavigate } from "../shared/navigation";
import { useRouter } from "../shared/router";
import { resolveStartDestination } from "./startDestination";

export default function StartPage() {
  const { isKioskMode, isLoading } = useAppMode();
  const router = useRouter();

  useEffect(() => {
    if (isLoading) return;
    let active = true;
    resolveStartDestination(isKioskMode).then((destination) => {
      if (active) safeNavigate(router, destination);
    });
    return () => {
      active = false;
    };
  }, [isKioskMode, isLoading, router]);

  return (
    <div className="flex min-h-screen items-center justify-center bg-gradient-to-br from-slate-900 via-slate-800 to-slate-900 px-4">
      <div className="relative w-[40rem] max-w-full shadow-2xl">
        <div className="absolute -right-10 -top-10 h-40 w-40 rounded-full bg-red-500/20 blur-3xl" />
        <div className="absolute -bottom-10 -left-10 h-40 w-40 rounded-full bg-orange-500/20 blur-3xl" />
        <div className="relative rounded-2xl border-2 border-slate-700 bg-slate-800 p-10">
          <div className="flex items-center gap-6">
            <img src={LOGO_PATH} alt="Tandrell Logo" width={96} height={96} className="logo-glow" />
            <div className="flex flex-col gap-2">
              <h1 className="bg-gradient-to-r from-red-500 via-orange-500 to-yellow-500 bg-clip-text text-4xl font-bold text-transparent">
                Welcome to Tandrell!
              </h1>
              <p className="font-semibold text-gray-300">Loading your journey with intelligent robots!</p>
            </div>
          </div>
          <div className="mt-8 flex justify-center">
            <Spinner color="yellow" width="w-6" height="h-6" />
          </div>
        </div>
      </div>
    </div>
  );
}
