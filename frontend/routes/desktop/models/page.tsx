import { PagePlaceholder } from "../../PagePlaceholder";

export default function Page() {
  return <PagePlaceholder title="AI Models" />;
}
