export type SpinnerColor = "white" | "yellow" | "green" | "blue" | "sky" | "red" | "orange" | "purple" | "black";

const COLOR_CLASSES: Record<SpinnerColor, string> = {
  white: "text-white",
  yellow: "text-yellow-500",
  green: "text-green-500",
  blue: "text-blue-500",
  sky: "text-sky-500",
  red: "text-red-500",
  orange: "text-orange-500",
  purple: "text-purple-500",
  black: "text-black",
};

export interface SpinnerProps {
  color?: SpinnerColor;
  /** Width and height on the theme's spacing scale (tailwind classes), 1.25rem by default. */
  width?: string;
  height?: string;
}

export function Spinner({ color = "white", width = "w-5", height = "h-5" }: SpinnerProps) {
  return (
    <svg
      className={`animate-spin ${width} ${height} ${COLOR_CLASSES[color]}`}
      viewBox="0 0 24 24"
      fill="none"
      role="status"
      aria-label="Loading"
    >
      <circle className="opacity-25" cx="12" cy="12" r="10" stroke="currentColor" strokeWidth="4" />
      <path className="opacity-75" fill="currentColor" d="M4 12a8 8 0 018-8V0C5.373 0 0 5.373 0 12h4z" />
    </svg>
  );
}
