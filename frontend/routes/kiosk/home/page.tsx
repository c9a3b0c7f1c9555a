export { KioskHomePage as default } from "../page";
