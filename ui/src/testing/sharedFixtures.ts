// The files of the source tree's tests/fixtures/, which the backend's tests
// read too: a rule both languages carry (a list of names, a text pattern) is
// checked on each side against this one statement of it.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";

const FIXTURES = resolve(__dirname, "../../../tests/fixtures");

export function sharedFixture<T>(name: string): T {
  return JSON.parse(readFileSync(resolve(FIXTURES, name), "utf8")) as T;
}
