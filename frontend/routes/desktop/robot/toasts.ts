import {
  notify,
  toastErrorDefaults,
  toastSuccessDefaults,
} from "../../../shared/notifications";

export const toastSuccess = (text: string) => notify("success", text, toastSuccessDefaults);
export const toastError = (text: string) => notify("error", text, toastErrorDefaults);
