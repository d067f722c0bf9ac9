// The floppy page: the three slots with upload and insert, the drive, and the image list.
import { ApiError, el, every, failureText, get, put, say } from './api.js';

const SLOTS = 3;
const NO_IMAGE = 3;
const CONFIG_IMAGE = 100;
const TEST_IMAGE = 101;
const MAX_IMAGE_BYTES = 4 * 1024 * 1024;   // the device loads no larger image

const message = document.getElementById('message');
const slotGrid = document.getElementById('slots');
const drive = document.getElementById('drive');
const listMessage = document.getElementById('list-message');
const downloads = document.getElementById('downloads');
const results = document.getElementById('results');
const pager = document.getElementById('pager');
const searchForm = document.getElementById('search');

let names = ['', '', ''];
let active = null;
let haveStorage = false;
let search = { text: '', page: 0, totalPages: 0 };

// Slots

function upload(slot, file, progress) {
  return new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    request.open('POST', `/api/v1/floppy/${slot}`);
    request.upload.addEventListener('progress', (event) => {
      if (event.lengthComputable) {
        progress.value = event.loaded / event.total;
      }
    });
    request.addEventListener('load', () => {
      if (request.status === 200) {
        resolve();
      } else {
        reject(new ApiError(failureText(request), request.status));
      }
    });
    request.addEventListener('error', () => reject(new ApiError('The upload broke off; the device does not answer.')));
    const form = new FormData();
    form.append('file', file, file.name);
    request.send(form);
  });
}

async function fill(slot, file, card) {
  if (file.size > MAX_IMAGE_BYTES) {
    say(message, `${file.name} is ${(file.size / 1048576).toFixed(1)} MB; the device loads images up to 4 MB.`);
    return;
  }
  card.progress.hidden = false;
  card.progress.value = 0;
  say(message, `Sending ${file.name} to slot ${slot + 1}...`, 'info');
  try {
    await upload(slot, file, card.progress);
    say(message, `${file.name} is in slot ${slot + 1}.`, 'ok');
  } catch (err) {
    say(message, `${file.name} did not reach slot ${slot + 1}: ${err.message}`);
  } finally {
    card.progress.hidden = true;
    card.input.value = '';
    await refreshSlots();
  }
}

async function select(value, what) {
  try {
    await put(`/api/v1/floppy/${value}`, { what: 'none' });
    say(message, what, 'ok');
  } catch (err) {
    say(message, `The drive did not change: ${err.message}`);
  }
  await refreshSlots();
}

function slotCard(slot) {
  const input = el('input', { type: 'file', accept: '.st,.msa,.zip', 'aria-label': `Image file for slot ${slot + 1}` });
  const drop = el('label', { class: 'drop' }, 'Drop an image here or ', el('u', {}, 'choose a file'), input);
  const progress = el('progress', { max: 1, value: 0, hidden: true });
  const badge = el('span', { class: 'badge good', hidden: true }, 'inserted');
  const name = el('div', { class: 'name' });
  const insert = el('button', { class: 'primary' }, 'Insert');
  const box = el('section', { class: 'card slot', 'data-slot': slot },
    el('div', { class: 'row spread' }, el('h2', {}, `Slot ${slot + 1}`), badge),
    name, drop, progress, el('div', { class: 'row' }, insert));
  const card = { box, badge, name, insert, input, progress };

  input.addEventListener('change', () => {
    if (input.files.length) {
      fill(slot, input.files[0], card);
    }
  });
  drop.addEventListener('dragover', (event) => {
    event.preventDefault();
    drop.classList.add('over');
  });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (event) => {
    event.preventDefault();
    drop.classList.remove('over');
    const files = event.dataTransfer.files;
    if (files.length !== 1) {
      say(message, 'Drop one image file on a slot.');
      return;
    }
    fill(slot, files[0], card);
  });
  insert.addEventListener('click', () => select(slot, `Slot ${slot + 1} is in the drive.`));
  return card;
}

const cards = [];
for (let slot = 0; slot < SLOTS; slot++) {
  cards.push(slotCard(slot));
}
slotGrid.append(...cards.map((c) => c.box));

function showSlots() {
  cards.forEach((card, slot) => {
    const isActive = active === slot && names[slot] !== '';
    card.name.replaceChildren(names[slot] ? names[slot] : el('span', { class: 'empty' }, 'empty'));
    card.box.classList.toggle('active', isActive);
    card.badge.hidden = !isActive;
    card.insert.disabled = !names[slot] || isActive;
  });
  if (active === null || active === NO_IMAGE || !names[active]) {
    drive.textContent = 'No image inserted.';
  } else {
    drive.textContent = `Inserted: slot ${active + 1}, ${names[active]}.`;
  }
}

async function refreshSlots() {
  try {
    const state = await get('/api/v1/floppy');
    names = state.slots;
    active = state.active;
    showSlots();
    if (message.dataset.from === 'slots') {
      say(message, '');
      delete message.dataset.from;
    }
  } catch (err) {
    say(message, `The slots could not be read: ${err.message}`);
    message.dataset.from = 'slots';
  }
}

document.getElementById('eject').addEventListener('click', () => select(NO_IMAGE, 'The drive is empty.'));
// The device puts these into slot 1 on its next round, when it has them.
document.getElementById('config-image').addEventListener('click',
  () => select(CONFIG_IMAGE, 'Asked for the configuration image: it goes into slot 1.'));
document.getElementById('test-image').addEventListener('click',
  () => select(TEST_IMAGE, 'Asked for the floppy test image: it goes into slot 1.'));

// Image list

function query(route, params) {
  return `/api/v1/download/${route}?${new URLSearchParams(params)}`;
}

async function downloadImage(image) {
  try {
    const answer = await get(query('download', { image }));
    if (answer.status !== 'ok') {
      throw new ApiError(answer.reason || 'refused');
    }
    say(listMessage, `${image} is being downloaded.`, 'ok');
    watchDownloads();
  } catch (err) {
    say(listMessage, `${image} cannot be downloaded: ${err.message}`);
  }
}

async function insertImage(image, slot) {
  try {
    const answer = await get(query('insert', { image, slot }));
    if (answer.status !== 'ok') {
      throw new ApiError(answer.reason || 'refused');
    }
    say(listMessage, `${image} is in slot ${slot + 1}.`, 'ok');
  } catch (err) {
    say(listMessage, `${image} did not go into slot ${slot + 1}: ${err.message}`);
  }
  await refreshSlots();
}

function resultRow(item) {
  const actions = el('td', { class: 'actions' });
  if (item.haveIt) {
    actions.append(el('span', { class: 'small muted' }, 'Insert into '));
    for (let slot = 0; slot < SLOTS; slot++) {
      actions.append(' ', el('button', { onclick: () => insertImage(item.imageName, slot), title: `Slot ${slot + 1}` },
        String(slot + 1)));
    }
  } else {
    actions.append(el('button', { onclick: () => downloadImage(item.imageName), title: 'Download into the image store' },
      'Download'));
  }
  const name = el('td', {}, item.imageName, item.haveIt ? el('span', { class: 'badge good', style: 'margin-left: 6px' }, 'stored') : null);
  return el('tr', {}, name, el('td', { class: 'games' }, item.content.split(',').join(', ')), actions);
}

async function showList(text, page) {
  let answer;
  try {
    answer = await get(query('imagelist', { search: text, page }));
  } catch (err) {
    say(listMessage, `The image list could not be searched: ${err.message}`);
    return;
  }
  if (answer.imagelist === 'not_exists') {
    say(listMessage, 'The image list is not on the device yet; it is being fetched. Search again in a moment.', 'info');
    results.hidden = true;
    pager.hidden = true;
    return;
  }
  if (answer.imagelist === 'not_loaded') {
    say(listMessage, 'The image list on the device could not be read.');
    results.hidden = true;
    pager.hidden = true;
    return;
  }
  search = { text, page: answer.currentPage, totalPages: answer.totalPages };
  const items = answer.imageList || [];
  results.tBodies[0].replaceChildren(...items.map(resultRow));
  results.hidden = items.length === 0;
  pager.hidden = answer.totalPages <= 1;
  document.getElementById('page').textContent = `Page ${answer.currentPage + 1} of ${answer.totalPages}`;
  document.getElementById('previous').disabled = answer.currentPage <= 0;
  document.getElementById('next').disabled = answer.currentPage + 1 >= answer.totalPages;
  if (items.length === 0) {
    say(listMessage, text ? `No image holds "${text}".` : 'The image list is empty.', 'info');
  } else if (!haveStorage) {
    say(listMessage, 'No USB or network storage for images: plug one in to download images.', 'info');
  } else {
    say(listMessage, '');
  }
  if (Array.isArray(answer.slots)) {
    names = answer.slots;
    showSlots();
  }
}

searchForm.addEventListener('submit', (event) => {
  event.preventDefault();
  showList(searchForm.elements.text.value.trim(), 0);
});
document.getElementById('previous').addEventListener('click', () => showList(search.text, search.page - 1));
document.getElementById('next').addEventListener('click', () => showList(search.text, search.page + 1));

// Downloads in progress, followed until the last one is done.

let watching = null;

async function showDownloads() {
  let status;
  let list;
  try {
    status = await get('/api/v1/download/status');
    list = status.downloading_count > 0 ? (await get('/api/v1/download/downloading')).downloading : [];
  } catch (err) {
    say(listMessage, `The downloads could not be read: ${err.message}`);
    return false;
  }
  haveStorage = status.do_we_have_storage === true;
  downloads.replaceChildren(...list.map((d) => el('div', { class: 'card', style: 'padding: 8px 12px' },
    el('div', { class: 'row spread small' }, el('span', {}, `Downloading ${d.fileName}`), el('span', {}, `${d.progress} %`)),
    el('progress', { max: 100, value: d.progress }))));
  return list.length > 0;
}

function watchDownloads() {
  if (watching) {
    return;
  }
  watching = setInterval(async () => {
    if (!(await showDownloads())) {
      clearInterval(watching);
      watching = null;
      showList(search.text, search.page);   // what finished is stored now
    }
  }, 1000);
}

every(3000, refreshSlots);
if (await showDownloads()) {
  watchDownloads();
}
showList('', 0);
