// Work of the page that runs in the order it was asked for, at most a given
// number of jobs at once. A job that fails is reported and lets the next one
// start. Nothing is kept anywhere else: what is still waiting when the page
// goes is gone with it.

export class JobQueue {
  private running = 0;
  private readonly waiting: (() => void)[] = [];

  constructor(
    private readonly limit: number,
    private readonly onError: (err: unknown) => void = () => {},
  ) {}

  /**
   * Runs `job` once every job queued before it has started and fewer than
   * `limit` are running; settles (never rejects) when it has ended.
   */
  push(job: () => Promise<unknown>): Promise<void> {
    return new Promise<void>((done) => {
      const start = () => {
        this.running += 1;
        Promise.resolve()
          .then(job)
          .then(
            () => {},
            (err) => this.onError(err),
          )
          .finally(() => {
            this.running -= 1;
            this.waiting.shift()?.();
            done();
          });
      };
      // A job waits only while the queue is full, so nothing queued later
      // can pass one that waits.
      if (this.running < this.limit) start();
      else this.waiting.push(start);
    });
  }
}
