import { useEffect, useRef } from "react";

/** A ref for an element that is scrolled into view whenever `value` turns to a new non-empty
 * value: an error raised below the fold while the operator looks at the button that failed. */
export function useRevealOn<T extends HTMLElement>(value: unknown) {
  const ref = useRef<T>(null);
  useEffect(() => {
    if (!value) return;
    ref.current?.scrollIntoView?.({ block: "nearest", behavior: "smooth" });
  }, [value]);
  return ref;
}
