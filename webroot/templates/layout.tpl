<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{title}}</title>
<link rel="icon" href="data:,">
<link rel="stylesheet" href="/css/quorvane.css">
</head>
<body>
<header class="topbar">
  <a class="brand" href="/">Quorvane</a>
  <nav class="menu" id="menu" aria-label="Pages">
    <a href="/">Device</a>
    <a href="/app/status/" class="{{activeStatus}}">Status</a>
    <a href="/terminal.html">Configuration</a>
    <a href="/remote.html">Remote</a>
    <a href="/floppy.html">Floppy</a>
    <a href="/app/debug" class="{{activeHome}}">Debug</a>
  </nav>
</header>
<main>
  <h1>{{title}}</h1>
  <p class="info">{{info}}</p>
  {{content}}
</main>
<script type="module" src="/js/menu.js"></script>
</body>
</html>
