// The page's picture for the README: headless Chromium at 960 x 760, device 2, the finished menu.
//   node web/test/screenshot.mjs --site build-web/site --png docs/web.png
import { Milestones, openBrowser, options, pageHooks, sleep } from './support.mjs';

const o = options(process.argv.slice(2), ['site', 'png']);
const session = await openBrowser(o);
try {
  const page = await session.browser.newPage();
  await page.evaluateOnNewDocument(`window.Milestones = ${Milestones.toString()};`);
  await page.evaluateOnNewDocument(pageHooks);
  await page.setViewport({ width: 960, height: 760 });
  await page.goto(session.address);
  await page.waitForFunction(() => window.quillmar && window.quillmar.times().deviceMenu !== null, { timeout: 15000 });
  await page.evaluate(() => {
    const t = window.quillmarTest;
    t.milestones = new window.Milestones();
    t.onEvent = (e) => t.milestones.add(e);
  });
  await page.keyboard.press('2');
  await page.waitForFunction(() => window.quillmarTest.milestones.built !== null, { timeout: 60000, polling: 100 });
  await page.keyboard.press('ArrowDown');
  await sleep(500);
  await page.screenshot({ path: o.png });
  console.log(`screenshot: ${o.png}`);
} finally {
  await session.close();
}
