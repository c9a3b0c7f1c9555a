export { DesktopHomePage as default } from "../page";
