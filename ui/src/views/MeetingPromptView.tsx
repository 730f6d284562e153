export function MeetingPromptView() {
  return (
    <div data-view="prompt">
      <h1>Quellon</h1>
    </div>
  );
}
