// The UI's line icons: drawn on a 24-unit square with a 2.4-unit stroke,
// round caps and joins, in the current text colour; hidden from assistive
// technology (the control around an icon carries the name).
import type { ReactNode, SVGProps } from "react";

export interface IconProps extends Omit<SVGProps<SVGSVGElement>, "children"> {
  size?: number;
}

function Icon({ size = 15, children, ...rest }: IconProps & { children: ReactNode }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={2.4}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
      {...rest}
    >
      {children}
    </svg>
  );
}

const make = (name: string, body: ReactNode) => {
  const C = (props: IconProps) => <Icon {...props}>{body}</Icon>;
  C.displayName = name;
  return C;
};

export const PlusIcon = make("PlusIcon", <path d="M12 5v14M5 12h14" />);
export const CloseIcon = make("CloseIcon", <path d="M6 6l12 12M18 6L6 18" />);
export const CheckIcon = make("CheckIcon", <path d="M5 12.5l4.5 4.5L19 7.5" />);
export const AlertIcon = make(
  "AlertIcon",
  <>
    <circle cx="12" cy="12" r="9.5" />
    <path d="M12 7.5v5.5M12 16.5v.01" />
  </>,
);
export const ChevronLeftIcon = make("ChevronLeftIcon", <path d="M15 5l-7 7 7 7" />);
export const ChevronRightIcon = make("ChevronRightIcon", <path d="M9 5l7 7-7 7" />);
export const ChevronDownIcon = make("ChevronDownIcon", <path d="M5 9l7 7 7-7" />);
export const ChevronUpIcon = make("ChevronUpIcon", <path d="M5 15l7-7 7 7" />);
export const MinusIcon = make("MinusIcon", <path d="M5 12h14" />);
export const MicIcon = make(
  "MicIcon",
  <>
    <rect x="9" y="3" width="6" height="11" rx="3" />
    <path d="M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21" />
  </>,
);
export const MonitorIcon = make(
  "MonitorIcon",
  <>
    <rect x="3" y="4" width="18" height="12.5" rx="2" />
    <path d="M8.5 20.5h7M12 16.5v4" />
  </>,
);
export const CameraIcon = make(
  "CameraIcon",
  <>
    <path d="M4 8.5A1.5 1.5 0 0 1 5.5 7h2.2l1.6-2.2h5.4L16.3 7h2.2A1.5 1.5 0 0 1 20 8.5v9a1.5 1.5 0 0 1-1.5 1.5h-13A1.5 1.5 0 0 1 4 17.5z" />
    <circle cx="12" cy="13" r="3.3" />
  </>,
);
export const PersonIcon = make(
  "PersonIcon",
  <>
    <circle cx="12" cy="8" r="3.8" />
    <path d="M4.5 20.5c.9-3.8 4-5.8 7.5-5.8s6.6 2 7.5 5.8" />
  </>,
);
export const OpenWindowIcon = make(
  "OpenWindowIcon",
  <>
    <path d="M13.5 4.5H19.5V10.5M19.5 4.5l-8 8" />
    <path d="M18 14v4.5a1.5 1.5 0 0 1-1.5 1.5h-11A1.5 1.5 0 0 1 4 18.5v-11A1.5 1.5 0 0 1 5.5 6H10" />
  </>,
);
export const FolderIcon = make(
  "FolderIcon",
  <path d="M3.5 7.5A1.5 1.5 0 0 1 5 6h4.2l2 2.2H19a1.5 1.5 0 0 1 1.5 1.5v8.3A1.5 1.5 0 0 1 19 19.5H5A1.5 1.5 0 0 1 3.5 18z" />,
);
export const HomeIcon = make(
  "HomeIcon",
  <>
    <path d="M4 10.5L12 4l8 6.5" />
    <path d="M6 9v10.5h12V9M10 19.5v-5h4v5" />
  </>,
);
export const TasksIcon = make(
  "TasksIcon",
  <>
    <path d="M4 6.5l1.8 1.8L9 5M4 13.5l1.8 1.8L9 12" />
    <path d="M12.5 7h7.5M12.5 14h7.5M12.5 19.5h7.5" />
  </>,
);
export const CalendarIcon = make(
  "CalendarIcon",
  <>
    <rect x="3.5" y="5" width="17" height="15.5" rx="2" />
    <path d="M3.5 10h17M8 3v4M16 3v4" />
  </>,
);
export const GearIcon = make(
  "GearIcon",
  <>
    <circle cx="12" cy="12" r="3" />
    <path d="M12 2.8v2.4M12 18.8v2.4M21.2 12h-2.4M5.2 12H2.8M18.5 5.5l-1.7 1.7M7.2 16.8l-1.7 1.7M18.5 18.5l-1.7-1.7M7.2 7.2L5.5 5.5" />
    <circle cx="12" cy="12" r="6.6" />
  </>,
);
export const RefreshIcon = make(
  "RefreshIcon",
  <>
    <path d="M19.5 12a7.5 7.5 0 1 1-2.2-5.3" />
    <path d="M19.5 4v4.5H15" />
  </>,
);
export const FileIcon = make(
  "FileIcon",
  <>
    <path d="M14 3.5H7A1.5 1.5 0 0 0 5.5 5v14A1.5 1.5 0 0 0 7 20.5h10a1.5 1.5 0 0 0 1.5-1.5V8z" />
    <path d="M14 3.5V8h4.5" />
  </>,
);
export const AudioFileIcon = make(
  "AudioFileIcon",
  <>
    <path d="M14 3.5H7A1.5 1.5 0 0 0 5.5 5v14A1.5 1.5 0 0 0 7 20.5h10a1.5 1.5 0 0 0 1.5-1.5V8z" />
    <path d="M14 3.5V8h4.5M9.5 12.5v4M12 11v7M14.5 13v3" />
  </>,
);
export const ShareIcon = make("ShareIcon", <path d="M12 14.5V4M8 7.5L12 3.5l4 4M6 11.5v7A1.5 1.5 0 0 0 7.5 20h9a1.5 1.5 0 0 0 1.5-1.5v-7" />);
export const UploadIcon = make("UploadIcon", <path d="M12 15.5V4.5M7.5 9L12 4.5 16.5 9M5 15v3.5A1.5 1.5 0 0 0 6.5 20h11a1.5 1.5 0 0 0 1.5-1.5V15" />);
/** A filled square. */
export const StopIcon = (props: IconProps) => (
  <Icon {...props}>
    <rect x="6" y="6" width="12" height="12" rx="2" fill="currentColor" stroke="none" />
  </Icon>
);
StopIcon.displayName = "StopIcon";
export const SparkleIcon = make("SparkleIcon", <path d="M12 3.5l1.9 5.3 5.6 1.7-5.6 1.8L12 17.6l-1.9-5.3-5.6-1.8 5.6-1.7zM18.5 16l.7 1.8 1.8.7-1.8.7-.7 1.8-.7-1.8-1.8-.7 1.8-.7z" />);
export const WaveIcon = make("WaveIcon", <path d="M4 12h1.5M8 8v8M12 5v14M16 8v8M20 12h-1.5" />);
export const CloudIcon = make("CloudIcon", <path d="M7 18.5a4.5 4.5 0 0 1-.6-9 6 6 0 0 1 11.5 1.6A3.8 3.8 0 0 1 17.5 18.5z" />);
export const PhoneIcon = make(
  "PhoneIcon",
  <>
    <rect x="7" y="2.8" width="10" height="18.4" rx="2.2" />
    <path d="M11 18h2" />
  </>,
);
export const KeyIcon = make(
  "KeyIcon",
  <>
    <rect x="3.5" y="6.5" width="17" height="11" rx="2" />
    <path d="M7 10h.01M10.5 10h.01M14 10h.01M17 10h.01M8 14h8" />
  </>,
);
