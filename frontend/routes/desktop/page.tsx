import { PagePlaceholder } from "../PagePlaceholder";

export function DesktopHomePage() {
  return <PagePlaceholder title="Home" />;
}

export default DesktopHomePage;
