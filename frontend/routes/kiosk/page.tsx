import { PagePlaceholder } from "../PagePlaceholder";

export function KioskHomePage() {
  return <PagePlaceholder title="Home" />;
}

export default KioskHomePage;
