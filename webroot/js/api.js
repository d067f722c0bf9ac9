// Requests to the device's REST routes. A failure becomes an ApiError whose message
// is the route's own status line, so a page can show it as it is.

export class ApiError extends Error {
  constructor(message, status = 0) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

// A failed answer (of fetch or of an XMLHttpRequest) in the route's own words.
export function failureText(answer) {
  const reason = answer.statusText ? ` ${answer.statusText}` : '';
  return `${answer.status}${reason}`;
}

// what: 'json', 'text', 'bytes' (ArrayBuffer), 'latin1' (text whose bytes are characters) or 'none'.
export async function call(method, url, { json, form, what = 'json' } = {}) {
  const init = { method, cache: 'no-store', credentials: 'same-origin', headers: {} };
  if (json !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(json);
  } else if (form !== undefined) {
    init.body = form;   // FormData or URLSearchParams set their own type
  }
  let answer;
  try {
    answer = await fetch(url, init);
  } catch (err) {
    throw new ApiError('The device does not answer.');
  }
  if (!answer.ok) {
    throw new ApiError(failureText(answer), answer.status);
  }
  if (what === 'none') {
    return null;
  }
  if (what === 'bytes') {
    return answer.arrayBuffer();
  }
  if (what === 'latin1') {
    return new TextDecoder('iso-8859-1').decode(await answer.arrayBuffer());
  }
  const text = await answer.text();
  if (what === 'text') {
    return text;
  }
  try {
    return JSON.parse(text);
  } catch (err) {
    throw new ApiError(`Unreadable answer from ${url}: ${text.slice(0, 120)}`);
  }
}

export const get = (url, options) => call('GET', url, options);
export const post = (url, options) => call('POST', url, options);
export const put = (url, options) => call('PUT', url, options);

// Runs jobs one after another in the order they were queued: a key's release never
// overtakes its press, and each terminal reply is drawn in turn.
export class SerialQueue {
  constructor() {
    this.tail = Promise.resolve();
    this.pending = 0;
  }

  push(job) {
    this.pending++;
    const run = this.tail.then(job).finally(() => { this.pending--; });
    this.tail = run.catch(() => {});
    return run;
  }

  get idle() {
    return this.pending === 0;
  }
}

// A line that says what went wrong (or right) in words; cleared with an empty text.
export function say(element, text, kind = 'error') {
  element.textContent = text;
  element.className = text ? `notice ${kind}` : 'notice';
  element.hidden = !text;
}

export function el(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (name === 'class') {
      node.className = value;
    } else if (name.startsWith('on')) {
      node.addEventListener(name.slice(2), value);
    } else if (value !== false && value !== undefined && value !== null) {
      node.setAttribute(name, value === true ? '' : value);
    }
  }
  for (const child of children) {
    if (child !== null && child !== undefined) {
      node.append(child);
    }
  }
  return node;
}

// Calls fn now and then every ms while the page is shown, never twice at once.
export function every(ms, fn) {
  let busy = false;
  const tick = async () => {
    if (busy || document.hidden) {
      return;
    }
    busy = true;
    try {
      await fn();
    } finally {
      busy = false;
    }
  };
  tick();
  const timer = setInterval(tick, ms);
  document.addEventListener('visibilitychange', () => { if (!document.hidden) tick(); });
  return () => clearInterval(timer);
}
