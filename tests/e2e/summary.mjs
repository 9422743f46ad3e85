// The closing line of a browser test run, in the form the other runners' summaries take.
export default class Summary {
  onBegin(_config, suite) {
    this.suite = suite;
  }
  onEnd() {
    const outcomes = this.suite.allTests().map((test) => test.outcome());
    const count = (...kinds) => outcomes.filter((outcome) => kinds.includes(outcome)).length;
    const skipped = count("skipped");
    for (const test of this.suite.allTests().filter((t) => t.outcome() === "flaky"))
      console.log(`e2e flaky (failed once, then passed): ${test.titlePath().filter(Boolean).join(" › ")}`);
    console.log(`e2e: ${count("expected", "flaky")} passed, ${count("unexpected")} failed${skipped ? `, ${skipped} skipped` : ""}`);
  }
  printsToStdio() {
    return true;
  }
}
