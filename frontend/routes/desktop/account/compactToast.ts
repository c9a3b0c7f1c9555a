import type { CSSProperties } from "react";
import { toastErrorDefaults, type NotificationOptions } from "../../../shared/notifications";

/** The shared error style, narrowed for the longer texts of sign-in failures. */
export function compactErrorToast(): NotificationOptions {
  return {
    ...toastErrorDefaults,
    style: {
      ...toastErrorDefaults.style,
      maxWidth: "360px",
      padding: "10px 12px",
      fontSize: "13px",
      lineHeight: 1.35,
      whiteSpace: "pre-wrap",
      wordBreak: "break-word",
      overflowWrap: "anywhere",
    } as CSSProperties,
  };
}
