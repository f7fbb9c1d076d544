"""A bare <video> of the page, for the tests that play a clip from the managed-video address in the real
window without the review player.

WebKit's media pipeline can stop for good on a loaded machine with the clip buffered (readyState 2, no
error, not paused). The review player then loads the clip again where it stood, and so does this page:
a test of the address must not fail on the engine's stall, and the address must serve that second
request as it served the first. The number of such reloads is kept for the test's report.
"""

# Put before a page script: it defines `pageVideo(src)`, which appends a muted <video> playing from
# `src` once asked and returns its handle: `play()` and `pause()` (what the page means to do: the watch
# only steps in while it means to play), `stop()`, `state()` (where the video stands, for a test's
# checks and a failure's message) and `reloads` (the watch's recoveries so far).
PAGE_VIDEO = """
const pageVideo = (src) => {
  const video = document.createElement('video');
  video.muted = true;
  document.body.appendChild(video);
  // The media events with the time of each, for the message of a failure: where a loaded machine held it.
  const started = Date.now();
  const page = { video, events: [], errors: [], reloads: 0, playing: false };
  const note = (what) => page.events.push(what + '@' + (Date.now() - started) + 'ms');
  for (const n of ['loadstart', 'loadedmetadata', 'loadeddata', 'canplay', 'playing', 'waiting', 'stalled', 'suspend', 'error', 'emptied', 'abort']) {
    video.addEventListener(n, () => note(n));
  }
  video.addEventListener('error', () => page.errors.push(video.error ? video.error.code : -1));
  // A reload resumes where the video stood, and plays on only if the page still means it to.
  let resumeAt = null;
  video.addEventListener('loadedmetadata', () => {
    if (resumeAt === null) return;
    video.currentTime = resumeAt;
    resumeAt = null;
    if (page.playing) video.play().catch(() => {});
  });
  // Moving is more than a frame from where it was last seen: the seek that resumes a reload lands a few
  // milliseconds off its target, which is not playing on.
  let last = -1;
  const watch = setInterval(() => {
    if (!page.playing || video.ended || video.readyState < 1 || Math.abs(video.currentTime - last) > 0.05) {
      last = video.currentTime;
      return;
    }
    resumeAt = video.currentTime;
    page.reloads += 1;
    note('reload');
    video.load();
  }, 4000);
  page.play = () => { page.playing = true; return video.play(); };
  page.pause = () => { page.playing = false; video.pause(); };
  page.stop = () => { clearInterval(watch); page.playing = false; video.remove(); };
  page.state = () => ({
    currentTime: video.currentTime, duration: video.duration, width: video.videoWidth, height: video.videoHeight,
    error: video.error ? video.error.code : null, errors: page.errors, reloads: page.reloads, events: page.events,
    // Where a stalled player stood: what it had, what it was fetching, whether it meant to play.
    readyState: video.readyState, networkState: video.networkState, paused: video.paused,
    buffered: Array.from({ length: video.buffered.length }, (_, i) => [video.buffered.start(i), video.buffered.end(i)]),
  });
  video.src = src;
  return page;
};
"""
