export function MiniRecorderView() {
  return (
    <div data-view="mini">
      <h1>Quellon</h1>
    </div>
  );
}
