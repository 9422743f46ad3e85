// The board: returning from a task opened far down keeps the board and the card where they were; the floating
// button starts a task.
export async function run({ test, openTessellarPage, check, sql, at, tessellarProject, seedBoard }) {
  await test("returning from a task opened far down the board puts the board and its card back in place", async () => {
    const { page, errors, close } = await openTessellarPage({ theme: "tessellar-light" });
    await page.goto(at("?page=tasks"));
    await page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor();
    if (Number(sql(`SELECT count(*) FROM tasks WHERE project_id = '${tessellarProject()}'`).trim()) < 150) {
      await seedBoard(page, 200);
      await page.reload();
    }
    const lane = page.getByRole("list", { name: "Lane Plan" });
    await lane.getByRole("listitem").first().waitFor();
    // Far down: the page scrolled to the lanes, and the lane's own list scrolled past its first cards.
    await lane.scrollIntoViewIfNeeded();
    await page.evaluate(() => document.querySelector(".content").scrollBy(0, 140));
    await lane.evaluate((el) => (el.scrollTop = 700));
    await page.waitForTimeout(150);
    // The card by its name: an nth() locator is resolved again on each use, and the virtual list redraws its rows
    // as the scroll settles, so it could name one card and measure another.
    const name = await lane.getByRole("button", { name: /^Open task/ }).nth(3).getAttribute("aria-label");
    const card = lane.getByRole("button", { name, exact: true });
    await card.scrollIntoViewIfNeeded();
    await page.waitForTimeout(150);
    const before = await card.evaluate((el) => el.getBoundingClientRect().top);
    await card.click();
    await page.getByRole("button", { name: "← Back to tasks" }).click();
    await page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor();
    const again = page.getByRole("button", { name, exact: true });
    await again.waitFor();
    // The board redraws over several frames and the restore follows it: give it a few seconds to settle.
    let after = null;
    for (let waited = 0; waited < 5000; waited += 250) {
      await page.waitForTimeout(250);
      after = await again.evaluate((el) => el.getBoundingClientRect().top);
      if (Math.abs(after - before) <= 4) break;
    }
    check(Math.abs(after - before) <= 4, `the card was at ${before} px and came back at ${after} px`);

    await page.getByRole("button", { name: "New task", exact: true }).click();
    await page.getByRole("heading", { level: 1, name: "New task" }).waitFor();
    check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
    await close();
  });

}
