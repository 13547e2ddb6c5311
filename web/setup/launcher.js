// The built-in page's launch step: start (or reuse) the service through the
// desktop, follow the start-up log, and open the studio page once the
// service answers.
'use strict';

(() => {
  const POLL_MS = 300;
  const bridge = window.tunewickDesktop;
  const byId = (id) => document.getElementById(id);
  const status = byId('status');
  const problem = byId('problem');
  const message = byId('message');
  const log = byId('log');
  const logBox = byId('log-box');

  let following = false;
  let startedAt = 0;
  let clock = 0;

  // Commands reject with the desktop's display text.
  const call = (command, args) => bridge.invoke(command, args);
  const text = (error) => (typeof error === 'string' ? error : String(error && error.message || error));

  function showElapsed() {
    const seconds = Math.floor((Date.now() - startedAt) / 1000);
    byId('elapsed').textContent = `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
  }

  function stopFollowing() {
    following = false;
    clearInterval(clock);
  }

  function showError(error) {
    stopFollowing();
    status.hidden = true;
    problem.hidden = false;
    byId('problem-text').textContent = text(error);
    if (log.textContent) logBox.open = true;
  }

  function showLog(lines) {
    const atEnd = log.scrollHeight - log.scrollTop - log.clientHeight <= 8;
    log.textContent = lines.join('\n');
    if (atEnd) log.scrollTop = log.scrollHeight;
    message.textContent = lines.length ? lines[lines.length - 1] : 'Starting…';
  }

  async function poll() {
    let progress;
    try {
      progress = await call('setup_status');
    } catch (error) {
      showError(error);
      return;
    }
    showLog(progress.lines);
    if (progress.error) {
      showError(progress.error);
      return;
    }
    if (progress.ready) {
      stopFollowing();
      try {
        await call('open_studio', { language: null });
      } catch (error) {
        showError(error);
      }
      return;
    }
    setTimeout(poll, POLL_MS);
  }

  async function begin() {
    status.hidden = false;
    problem.hidden = true;
    message.textContent = 'Starting…';
    logBox.open = false;
    try {
      await call('begin_setup');
    } catch (error) {
      showError(error);
      return;
    }
    if (following) return;
    following = true;
    startedAt = Date.now();
    showElapsed();
    clock = setInterval(showElapsed, 1000);
    poll();
  }

  byId('retry').addEventListener('click', begin);
  if (bridge) {
    begin();
  } else {
    showError('This page works only inside the Tunewick desktop program.');
  }
})();
