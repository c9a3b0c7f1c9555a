import { Spinner } from "./Spinner";

export const LOGO_PATH = "/assets/logo/TandrellLogo.png";

export function AppBootScreen({ message = "Starting Halvex Studio..." }: { message?: string }) {
  return (
    <div className="flex min-h-screen items-center justify-center bg-slate-900 px-4">
      <div className="flex w-full max-w-md flex-col items-center gap-4 rounded-2xl border border-slate-700 bg-slate-850/95 p-8 shadow-2xl">
        <img src={LOGO_PATH} alt="Tandrell Logo" width={88} height={88} className="logo-glow" />
        <h1 className="text-2xl font-bold text-white">Halvex Studio</h1>
        <p className="text-sm text-gray-300">{message}</p>
        <Spinner color="yellow" width="w-7" height="h-7" />
      </div>
    </div>
  );
}

/** Shown while a route's code loads, and as the static content of the redirect routes. */
export function RootLoadingScreen() {
  return <AppBootScreen message="Loading interface..." />;
}
