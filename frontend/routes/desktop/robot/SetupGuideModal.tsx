import { CircleCheck, Compass, Gamepad2, Network } from "lucide-react";
import { GeneralModal } from "../../../shared/components/GeneralModal";

const STEPS = [
  {
    title: "Discover or add the robot",
    description: "Use Discover to look for Tandrell robots on your LAN, or add one manually with its local IP address.",
    icon: Compass,
  },
  {
    title: "Review the robot config",
    description: "Open Manage Robot and confirm the host plus left and right arm ports. You only need to set this up once.",
    icon: Network,
  },
  {
    title: "Run calibration",
    description: "Use the calibration section before teleoperation so movement stays accurate and safe for the operator.",
    icon: CircleCheck,
  },
  {
    title: "Start teleoperation",
    description: "Once the checklist is green, open Teleoperate and start controlling the robot from this desktop.",
    icon: Gamepad2,
  },
] as const;

export function SetupGuideModal({ isOpen, onClose }: { isOpen: boolean; onClose: () => void }) {
  return (
    <GeneralModal isOpen={isOpen} onClose={onClose} title="How Desktop Robot Setup Works" size="md">
      <div className="flex max-h-[70vh] flex-col gap-4 overflow-y-auto pr-1">
        <p className="text-sm text-slate-300">
          Desktop robot setup is LAN-only right now. Cloud pairing still lives on the kiosk, so this desktop connects
          directly to robots already on your local network.
        </p>
        <ol className="flex flex-col gap-3">
          {STEPS.map((step, index) => {
            const Icon = step.icon;
            return (
              <li key={step.title} className="flex gap-3 rounded-lg border border-slate-700 bg-slate-900/60 p-4">
                <div className="flex h-9 w-9 shrink-0 items-center justify-center rounded-lg bg-orange-500/15 text-orange-300">
                  <Icon className="h-5 w-5" aria-hidden="true" />
                </div>
                <div>
                  <div className="text-2xs font-semibold uppercase tracking-wide text-orange-300">Step {index + 1}</div>
                  <div className="font-semibold text-white">{step.title}</div>
                  <p className="mt-0.5 text-sm text-slate-400">{step.description}</p>
                </div>
              </li>
            );
          })}
        </ol>
        <p className="text-sm text-slate-400">
          If Discover does not find the robot, you can still add it manually with the robot&apos;s LAN IP address.
        </p>
      </div>
    </GeneralModal>
  );
}
