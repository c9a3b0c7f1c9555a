import { ArrowRight, MessageCircle, ShoppingBag } from "lucide-react";
import { openUrl } from "../../shared/bridge";
import { LOGO_PATH } from "../../shared/components/AppBootScreen";
import { LinkButton } from "../../shared/components/LinkButton";

export const STORE_URL = "https://www.halvex.com/store";
export const SUPPORT_DISCORD_URL = "https://discord.gg/halvex-support";

// Opening fails quietly: the page has nothing better to offer than the button itself.
function openOutside(url: string) {
  openUrl(url).catch(() => undefined);
}

export function DesktopHomePage() {
  return (
    <div className="flex flex-col gap-6 p-8">
      <section className="rounded-2xl border border-slate-700 bg-slate-800/80 p-8 shadow-lg">
        <div className="flex items-center gap-4">
          <img src={LOGO_PATH} alt="Tandrell Logo" width={64} height={64} className="logo-glow" />
          <div>
            <h1 className="text-3xl font-bold text-white">Welcome back!</h1>
            <p className="mt-1 text-slate-300">Everything you need to manage your Tandrell, in one place.</p>
          </div>
        </div>
        <div className="mt-6 flex flex-wrap gap-3">
          <LinkButton
            href="/desktop/robot"
            className="inline-flex items-center gap-2 rounded-lg bg-gradient-to-r from-red-500 via-orange-500 to-yellow-500 px-5 py-2.5 font-semibold text-white shadow-lg transition-opacity hover:opacity-90"
          >
            <span>Go to Robots</span>
            <ArrowRight className="h-4 w-4" aria-hidden="true" />
          </LinkButton>
          <button
            type="button"
            onClick={() => openOutside(STORE_URL)}
            className="inline-flex items-center gap-2 rounded-lg border border-slate-500 px-5 py-2.5 font-semibold text-slate-100 transition-colors hover:bg-slate-700"
          >
            <ShoppingBag className="h-4 w-4" aria-hidden="true" />
            <span>Visit the Store</span>
          </button>
        </div>
      </section>

      <section className="rounded-2xl border border-slate-700 bg-slate-800/80 p-8 shadow-lg">
        <h2 className="text-xs font-semibold uppercase tracking-wider text-slate-400">Get Started</h2>
        <p className="mt-3 max-w-2xl text-slate-300">
          Need help? Join our support Discord to ask questions, get setup guidance, and hear back from the team and
          community.
        </p>
        <button
          type="button"
          onClick={() => openOutside(SUPPORT_DISCORD_URL)}
          className="mt-5 inline-flex items-center gap-2 rounded-lg bg-[#5865F2] px-5 py-2.5 font-semibold text-white transition-colors hover:bg-[#4f5ae6]"
        >
          <MessageCircle className="h-5 w-5" aria-hidden="true" />
          <span>Join Support Discord</span>
        </button>
      </section>
    </div>
  );
}

export default DesktopHomePage;
