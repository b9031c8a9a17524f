document.getElementById("title").dataset.ready = "yes";
