import { useEffect, useMemo, useState, type FormEvent } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { AlertTriangle } from "lucide-react";
import { messageOrFixed } from "../../../shared/errors";
import { GeneralModal } from "../../../shared/components/GeneralModal";
import { Spinner } from "../../../shared/components/Spinner";
import { OWNED_ROBOTS_KEY } from "../../../shared/query/keys";
import { addLanRobot, emptyLanRobotForm, validateLanRobotForm, type LanRobotForm } from "./lanRobots";
import { toastError, toastSuccess } from "./toasts";

export const inputClasses =
  "w-full rounded-lg border border-slate-600 bg-slate-900/70 px-3 py-2 text-white placeholder-slate-500 outline-none transition-colors focus:border-orange-400 disabled:opacity-60";

export function AddLanRobotModal({
  isOpen,
  onClose,
  existingNicknames,
}: {
  isOpen: boolean;
  onClose: () => void;
  existingNicknames: readonly string[];
}) {
  const client = useQueryClient();
  const [form, setForm] = useState<LanRobotForm>(emptyLanRobotForm);
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    setForm(emptyLanRobotForm());
  }, [isOpen]);

  const problem = useMemo(() => validateLanRobotForm(form, existingNicknames)[0] ?? null, [form, existingNicknames]);

  const close = () => {
    if (!saving) onClose();
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (saving) return;
    const problems = validateLanRobotForm(form, existingNicknames);
    if (problems.length > 0) {
      toastError(problems[0]);
      return;
    }
    setSaving(true);
    try {
      await addLanRobot(form);
      toastSuccess("LAN robot added. You can teleoperate it from this desktop now.");
      onClose();
      await client.invalidateQueries({ queryKey: OWNED_ROBOTS_KEY });
    } catch (error) {
      toastError(messageOrFixed(error, "Failed to add LAN robot."));
    } finally {
      setSaving(false);
    }
  };

  return (
    <GeneralModal isOpen={isOpen} onClose={close} title="Add LAN Robot" size="md">
      <form onSubmit={submit} className="flex flex-col gap-4">
        <p className="text-sm text-slate-300">
          Add a robot directly on this desktop for LAN teleoperation. Cloud pairing stays on the kiosk for now.
        </p>
        <label className="flex flex-col gap-1.5 text-sm font-medium text-slate-200">
          Robot Nickname
          <input
            name="nickname"
            className={inputClasses}
            placeholder="tandrell-001"
            value={form.nickname}
            disabled={saving}
            onChange={(event) => setForm({ ...form, nickname: event.target.value })}
          />
        </label>
        <label className="flex flex-col gap-1.5 text-sm font-medium text-slate-200">
          Robot Host or LAN IP
          <input
            name="host"
            className={inputClasses}
            placeholder="192.168.1.50"
            value={form.host}
            disabled={saving}
            onChange={(event) => setForm({ ...form, host: event.target.value })}
          />
        </label>
        <div className="rounded-lg border border-slate-700 bg-slate-900/50 p-3 text-sm text-slate-300">
          <p>
            Robot model: <span className="font-bold text-white">Tandrell</span>
          </p>
          <p className="mt-1 text-slate-400">Teleop arm ports will be requested the first time you open teleoperate for this robot.</p>
        </div>
        {problem && (
          <div role="alert" className="flex items-start gap-2 rounded-lg border border-amber-500/40 bg-amber-500/10 p-3 text-sm text-amber-200">
            <AlertTriangle className="mt-0.5 h-4 w-4 shrink-0" aria-hidden="true" />
            <span>{problem}</span>
          </div>
        )}
        <div className="flex justify-end gap-3">
          <button
            type="button"
            onClick={close}
            disabled={saving}
            className="rounded-lg border border-slate-600 px-4 py-2 text-sm font-semibold text-slate-200 transition-colors hover:bg-slate-700 disabled:opacity-50"
          >
            Cancel
          </button>
          <button
            type="submit"
            disabled={saving || problem !== null}
            className="inline-flex items-center gap-2 rounded-lg bg-amber-500 px-4 py-2 text-sm font-semibold text-slate-900 transition-colors hover:bg-amber-400 disabled:cursor-not-allowed disabled:opacity-50"
          >
            {saving ? (
              <>
                <Spinner color="black" width="w-4" height="h-4" />
                Adding...
              </>
            ) : (
              "Add LAN Robot"
            )}
          </button>
        </div>
      </form>
    </GeneralModal>
  );
}
