import { ModelLibrary } from "./ModelLibrary";
import { ModelsRuntimeGate } from "./ModelsRuntimeGate";

export default function Page() {
  return (
    <div className="flex flex-col gap-6 p-8">
      <div>
        <h1 className="text-2xl font-bold text-white">AI Models</h1>
        <p className="mt-1 text-slate-400">Browse and run AI models.</p>
      </div>
      <ModelsRuntimeGate>
        <ModelLibrary />
      </ModelsRuntimeGate>
    </div>
  );
}
