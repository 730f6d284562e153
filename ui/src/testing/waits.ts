// Testing Library's waits (findBy…, waitFor) give up after one second by
// default. They wait for what the code under test will do, and on a busy
// machine that alone can take longer, so a wait is long and ends as soon as
// the thing happens; only a test that fails waits it out.
import { configure } from "@testing-library/dom";

configure({ asyncUtilTimeout: 60_000 });
