#include "modules/control/services/configuration/serial_port_probe.hpp"

namespace studio::CalibrationService {

// Passed whole as the one argument after "-c"; it starts with a line break.
const std::string_view kSerialPortProbeProgram = R"PY(
import json
import os

from serial.tools import list_ports
from lerobot.motors.feetech import FeetechMotorsBus

STABLE_PORTS = ("/dev/robotLeftArm", "/dev/robotRightArm")
LEFT_IDS = set(range(1, 7))
RIGHT_IDS = set(range(7, 13))
BAUDRATE = 1_000_000


def suggest_arm(ids):
    found = set(ids)
    if found and found <= LEFT_IDS:
        return "left", found == LEFT_IDS
    if found and found <= RIGHT_IDS:
        return "right", found == RIGHT_IDS
    return None, False


def probe(port):
    motor_ids = []
    probe_error = None
    bus = None
    try:
        bus = FeetechMotorsBus(port=port, motors={})
        bus.connect(handshake=False)
        bus.set_baudrate(BAUDRATE)
        found = bus.broadcast_ping(num_retry=1)
        if found:
            motor_ids = sorted(int(motor_id) for motor_id in found.keys())
    except Exception as error:
        motor_ids = []
        probe_error = str(error).strip() or type(error).__name__
    finally:
        try:
            if bus is not None and bus.is_connected:
                bus.disconnect(disable_torque=False)
        except Exception:
            pass
    suggested_arm, is_complete = suggest_arm(motor_ids)
    return {
        "port": port,
        "motorIds": motor_ids,
        "suggestedArm": suggested_arm,
        "isComplete": is_complete,
        "probeError": probe_error,
    }


ports = {entry.device for entry in list_ports.comports()}
ports.update(path for path in STABLE_PORTS if os.path.exists(path))
print(json.dumps([probe(port) for port in sorted(ports)]))
)PY";

}  // namespace studio::CalibrationService
