import type { ReactNode } from "react";
import { safeNavigate } from "../navigation";
import { useRouter } from "../router";

export interface LinkButtonProps {
  href: string;
  className?: string;
  children?: ReactNode;
  tooltip?: string;
}

export function LinkButton({ href, className, children, tooltip }: LinkButtonProps) {
  const router = useRouter();
  return (
    <button type="button" className={className} title={tooltip} onClick={() => safeNavigate(router, href)}>
      {children}
    </button>
  );
}
