// The one menu lives in templates/layout.tpl. Pages built from the templates get it
// from the server; the static pages take a copy of it from the same file.

const LAYOUT = '/templates/layout.tpl';

function samePage(href) {
  const here = location.pathname === '/index.html' ? '/' : location.pathname;
  const there = new URL(href, location.href).pathname;
  return there === here || there.replace(/\/$/, '') === here.replace(/\/$/, '');
}

// The server replaces only the placeholder of its own page; the others stay behind.
function dropPlaceholders(menu) {
  for (const link of menu.querySelectorAll('a')) {
    for (const name of [...link.classList]) {
      if (name.startsWith('{{')) {
        link.classList.remove(name);
      }
    }
    if (link.classList.contains('active')) {
      link.setAttribute('aria-current', 'page');
    }
  }
}

async function copyMenu(menu) {
  let text;
  try {
    const answer = await fetch(LAYOUT, { cache: 'no-cache' });
    if (!answer.ok) {
      throw new Error(`${answer.status} ${answer.statusText}`);
    }
    text = await answer.text();
  } catch (err) {
    menu.textContent = `Menu not available: ${err.message}`;
    menu.classList.add('menu-error');
    return;
  }
  const layout = new DOMParser().parseFromString(text, 'text/html');
  const source = layout.getElementById('menu');
  if (!source) {
    menu.textContent = 'Menu not available: the layout has none';
    menu.classList.add('menu-error');
    return;
  }
  for (const link of source.querySelectorAll('a')) {
    const copy = document.importNode(link, true);
    copy.className = samePage(copy.getAttribute('href')) ? 'active' : '';
    menu.append(copy);
  }
  dropPlaceholders(menu);
}

const menu = document.getElementById('menu');
if (menu) {
  if (menu.querySelector('a')) {
    dropPlaceholders(menu);
  } else {
    copyMenu(menu);
  }
}
