// The closing line of a browser test run, in the form the other runners' summaries take, after the traces of the
// runs that failed (open one with web/node_modules/.bin/playwright show-trace <path>).
export default class Summary {
  traces = [];
  onBegin(_config, suite) {
    this.suite = suite;
  }
  onTestEnd(test, result) {
    if (result.status === test.expectedStatus) return;
    for (const attachment of result.attachments)
      if (attachment.name === "trace" && attachment.path) this.traces.push(`e2e trace (${test.titlePath().filter(Boolean).join(" › ")}, run ${result.retry + 1}): ${attachment.path}`);
  }
  onEnd() {
    const outcomes = this.suite.allTests().map((test) => test.outcome());
    const count = (...kinds) => outcomes.filter((outcome) => kinds.includes(outcome)).length;
    const skipped = count("skipped");
    for (const line of this.traces) console.log(line);
    for (const test of this.suite.allTests().filter((t) => t.outcome() === "flaky"))
      console.log(`e2e flaky (failed once, then passed): ${test.titlePath().filter(Boolean).join(" › ")}`);
    console.log(`e2e: ${count("expected", "flaky")} passed, ${count("unexpected")} failed${skipped ? `, ${skipped} skipped` : ""}`);
  }
  printsToStdio() {
    return true;
  }
}
