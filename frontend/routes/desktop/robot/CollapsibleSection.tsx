import type { ComponentType, ReactNode } from "react";
import { ChevronDown, ChevronUp } from "lucide-react";

export function CollapsibleSection({
  icon: Icon,
  title,
  description,
  open,
  onToggle,
  children,
  nested = false,
}: {
  icon: ComponentType<{ className?: string }>;
  title: string;
  description: string;
  open: boolean;
  onToggle: () => void;
  children: ReactNode;
  nested?: boolean;
}) {
  const Chevron = open ? ChevronUp : ChevronDown;
  return (
    <section className={`rounded-xl border border-slate-700 ${nested ? "bg-slate-900/50" : "bg-slate-800/80 shadow-lg"}`}>
      <button type="button" onClick={onToggle} aria-expanded={open} className="flex w-full items-center gap-3 p-4 text-left">
        <Icon className="h-5 w-5 shrink-0 text-orange-300" />
        <span className="min-w-0 flex-1">
          <span className="block font-semibold text-white">{title}</span>
          <span className="block text-sm text-slate-400">{description}</span>
        </span>
        <Chevron className="h-5 w-5 shrink-0 text-slate-400" />
      </button>
      {open && <div className="flex flex-col gap-4 border-t border-slate-700 p-4">{children}</div>}
    </section>
  );
}
