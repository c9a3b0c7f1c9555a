import { useEffect, type MouseEvent, type ReactNode } from "react";
import { X } from "lucide-react";

export type ModalSize = "sm" | "md" | "lg" | "xl";

const SIZE_CLASSES: Record<ModalSize, string> = {
  sm: "max-w-md",
  md: "max-w-lg",
  lg: "max-w-2xl",
  xl: "max-w-4xl",
};

export interface GeneralModalProps {
  isOpen: boolean;
  onClose: () => void;
  title: ReactNode;
  children?: ReactNode;
  size?: ModalSize;
  showCloseButton?: boolean;
  borderClassName?: string;
}

export function GeneralModal({
  isOpen,
  onClose,
  title,
  children,
  size = "md",
  showCloseButton = true,
  borderClassName = "border border-slate-700/50",
}: GeneralModalProps) {
  useEffect(() => {
    if (!isOpen) return;
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === "Escape") onClose();
    };
    document.addEventListener("keydown", onKeyDown);
    document.body.style.overflow = "hidden";
    return () => {
      document.removeEventListener("keydown", onKeyDown);
      document.body.style.overflow = "";
    };
  }, [isOpen, onClose]);

  if (!isOpen) return null;

  const onBackdropClick = (event: MouseEvent<HTMLDivElement>) => {
    if (event.target === event.currentTarget) onClose();
  };

  return (
    <div
      className="fixed inset-0 z-[90] flex items-center justify-center bg-black/70"
      onClick={onBackdropClick}
      data-testid="general-modal-backdrop"
    >
      <div
        role="dialog"
        aria-modal="true"
        className={`mx-4 w-full ${SIZE_CLASSES[size]} rounded-xl ${borderClassName} bg-slate-800/90 p-6 shadow-2xl backdrop-blur-sm transition-all duration-300`}
      >
        <div className="flex items-center justify-between">
          <h2 className="text-xl font-bold text-white">{title}</h2>
          {showCloseButton && (
            <button
              type="button"
              aria-label="Close"
              onClick={onClose}
              className="rounded-md p-1 text-gray-400 transition-colors hover:bg-white/10 hover:text-white"
            >
              <X className="h-5 w-5" />
            </button>
          )}
        </div>
        <div className="mt-6 flex flex-col gap-4">{children}</div>
      </div>
    </div>
  );
}
