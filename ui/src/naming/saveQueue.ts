// Profile saves of one meeting view run one at a time in the order asked:
// each rewrites the shared profile file from the meeting's voices, so two at
// once would race. A failure is logged and the next save still runs.

export class SerialQueue {
  private tail: Promise<void> = Promise.resolve();

  constructor(private readonly onError: (err: unknown) => void = () => {}) {}

  /** Runs `job` after every job queued before it has finished (or failed). */
  push(job: () => Promise<unknown>): Promise<void> {
    const run = this.tail.then(job).then(
      () => {},
      (err) => this.onError(err),
    );
    this.tail = run;
    return run;
  }
}
