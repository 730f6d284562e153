// A status card: the first line is its heading; with two or more further
// lines, the last of them stands out as what to do next.
import "./dialogs.css";

export interface NoticeCardProps {
  text: string;
  onClose?: () => void;
}

export function NoticeCard({ text, onClose }: NoticeCardProps) {
  const [heading, ...rest] = text.split("\n");
  const emphasised = rest.length >= 2 ? rest[rest.length - 1] : null;
  const plain = emphasised === null ? rest : rest.slice(0, -1);
  return (
    <div className="notice-card animate-card-in" role="status">
      <div className="notice-card__body">
        <strong className="notice-card__heading">{heading}</strong>
        {plain.map((line, i) => (
          <p key={i} className="notice-card__line">
            {line}
          </p>
        ))}
        {emphasised !== null && <p className="notice-card__line notice-card__line--strong">{emphasised}</p>}
      </div>
      {onClose && (
        <button type="button" className="btn btn--secondary notice-card__close" onClick={onClose}>
          閉じる
        </button>
      )}
    </div>
  );
}
