export function DictationOverlayView() {
  return (
    <div data-view="dictation">
      <h1>Quellon</h1>
    </div>
  );
}
