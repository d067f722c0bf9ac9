// The debug page: log level, and downloads that say why when the device has no such file.
import { ApiError, failureText, post, say } from './api.js';

const levelForm = document.getElementById('loglevel');
const levelMessage = document.getElementById('loglevel-message');

levelForm.addEventListener('submit', async (event) => {
  event.preventDefault();
  const choice = levelForm.elements.loglevel;
  try {
    await post('/api/v1/config/loglevel', { form: new URLSearchParams({ loglevel: choice.value }), what: 'none' });
    say(levelMessage, `Log level set: ${choice.selectedOptions[0].textContent}.`, 'ok');
  } catch (err) {
    say(levelMessage, `Log level not changed: ${err.message}`);
  }
});

const downloads = document.querySelector('ul.links');
const downloadMessage = document.createElement('p');
downloadMessage.hidden = true;
downloads.before(downloadMessage);

function offeredName(answer, fallback) {
  const match = /filename="([^"]*)"/.exec(answer.headers.get('Content-Disposition') || '');
  return match ? match[1] : fallback;
}

downloads.addEventListener('click', async (event) => {
  const link = event.target.closest('a');
  if (!link || event.ctrlKey || event.metaKey || event.shiftKey) {
    return;
  }
  event.preventDefault();
  const name = link.textContent;
  say(downloadMessage, `Fetching ${name}...`, 'info');
  try {
    const answer = await fetch(link.href, { cache: 'no-store' });
    if (!answer.ok) {
      throw new ApiError(failureText(answer), answer.status);
    }
    const blob = await answer.blob();
    const save = document.createElement('a');
    save.href = URL.createObjectURL(blob);
    save.download = offeredName(answer, name);
    document.body.append(save);
    save.click();
    save.remove();
    setTimeout(() => URL.revokeObjectURL(save.href), 10000);
    say(downloadMessage, `${name}: ${blob.size} bytes saved.`, 'ok');
  } catch (err) {
    const text = err instanceof ApiError && err.status === 404 ? `${err.message} (the device has no such file)` : err.message;
    say(downloadMessage, `${name} could not be fetched: ${text}`);
  }
});
