// The start page: the device report's sections as cards.
import { el, every, get, say } from './api.js';

// Report sections in the order and under the names a person looks for them.
const CARDS = [
  { title: 'Chips and interfaces', sections: ['chips and interfaces live status'] },
  { title: 'Drives', sections: ['ACSI/SCSI ID status / media', 'USB drives'], link: ['/terminal.html', 'Configure'] },
  { title: 'Floppy slots', sections: ['Floppy image slots'], link: ['/floppy.html', 'Floppy page'] },
  { title: 'Network and clock', sections: ['general status'] },
  { title: 'Keyboard and mouse', sections: ['IKBD emulation'], link: ['/remote.html', 'Remote page'] },
];

const glance = document.getElementById('glance');
const message = document.getElementById('message');

function liveRow(row) {
  const good = row.good === 'true';
  return el('tr', {},
    el('th', {}, el('span', { class: good ? 'dot good' : 'dot', title: good ? 'good' : 'bad' }), row.desc || ''),
    el('td', {}, row.liveAgo || ''),
    el('td', { class: 'muted' }, row.aliveSign || ''));
}

function pairRow(row) {
  return el('tr', {}, el('th', {}, row.key || ''), el('td', {}, row.value || ''));
}

function table(rows) {
  const body = el('tbody');
  const live = rows.some((row) => 'desc' in row);
  for (const row of rows) {
    body.append('desc' in row ? liveRow(row) : pairRow(row));
  }
  return el('table', { class: live ? 'kv live' : 'kv' }, body);
}

function card(title, parts, link) {
  const box = el('section', { class: 'card' });
  const head = el('div', { class: 'row spread' }, el('h2', {}, title));
  if (link) {
    head.append(el('a', { href: link[0], class: 'small' }, link[1]));
  }
  box.append(head);
  for (const [name, rows] of parts) {
    if (parts.length > 1) {
      box.append(el('h3', {}, name));
    }
    box.append(table(rows));
  }
  return box;
}

function render(report) {
  const cards = [];
  const used = new Set();
  for (const c of CARDS) {
    const parts = c.sections.filter((s) => Array.isArray(report[s])).map((s) => [s, report[s]]);
    parts.forEach(([s]) => used.add(s));
    if (parts.length) {
      cards.push(card(c.title, parts, c.link));
    }
  }
  for (const [name, rows] of Object.entries(report)) {
    if (!used.has(name) && Array.isArray(rows)) {
      cards.push(card(name, [[name, rows]]));
    }
  }
  glance.replaceChildren(...cards);
}

every(5000, async () => {
  try {
    render(await get('/api/v1/config/status'));
    say(message, '');
  } catch (err) {
    say(message, `The device report could not be read: ${err.message}`);
  }
});
